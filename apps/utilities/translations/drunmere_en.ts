<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Drunmere</name>
    <message>
        <source>Input Files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Output Files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Conversion progress</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>    JPG quality: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select pno Files (Support Multiple Selection)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>pno File(*.pno)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Conversion Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> Conversion Error:</source>
        <translation> Conversion Error: </translation>
    </message>
    <message>
        <source>: File Format Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>: Save Jpg Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Write Jpg File Error: </source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DrunmereClass</name>
    <message>
        <source>Drunmere</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择文件</source>
        <translation>Select Files</translation>
    </message>
    <message>
        <source>开始处理</source>
        <translation>Start Processing</translation>
    </message>
    <message>
        <source>    JPG压缩质量：85 </source>
        <translation>    JPG quality: 85 </translation>
    </message>
</context>
</TS>
