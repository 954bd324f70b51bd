<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>QuillanePCClass</name>
    <message>
        <source>QuillanePC 全景漫游编辑器</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>新建</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>打开</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>保存</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>另存为</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>退出</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>预览</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>上传</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>文件</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>添加全景点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>删除全景点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>设置起始全景点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择起始全景点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>删除全景链接</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>自动生成全景链接</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>手动添加全景链接</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择一个全景点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择另一个全景点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>自动完善全景链接并生成导航图</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>导航图输出设置</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>拍摄场景</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>室内</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>自动去除天花板且进行点云插值</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>室外</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>不去除天花板且不进行点云插值</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>点云密度</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>低</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>适合1万平方米以上的场景</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>中</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>适合1千到1万平方米的场景</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>高</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>适合1千平方米以下的场景</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>导航图模式</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>2D平面图</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>使用黑白2D平面图作为导航图</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>3D点云</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>使用彩色3D点云作为导航图</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>输出拼合后的PTS点云</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>原始点云可能占用1GB以上存储空间且需要更长时间</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>输出拼合后的二进制点云</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>设置全景链接</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>设置热点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>图片</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>设置图片热点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>添加图片热点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>删除图片热点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>标题</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择图片</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>文字</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>设置文字热点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>添加文字热点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>删除文字热点</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>内容</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QuillanePC</name>
    <message>
        <source>Auto</source>
        <translation>自动</translation>
    </message>
    <message>
        <source>Panorama 1</source>
        <translation>全景点1</translation>
    </message>
    <message>
        <source>Panorama 2</source>
        <translation>全景点2</translation>
    </message>
    <message>
        <source>Image Size</source>
        <translation>图片尺寸</translation>
    </message>
    <message>
        <source>Hotspot Title</source>
        <translation>热点标题</translation>
    </message>
    <message>
        <source>Content Length</source>
        <translation>内容长度</translation>
    </message>
    <message>
        <source>Open File</source>
        <translation>打开文件</translation>
    </message>
    <message>
        <source>Save File</source>
        <translation>保存文件</translation>
    </message>
    <message>
        <source>Whether to save the current roaming file?</source>
        <translation>是否保存当前漫游文件？</translation>
    </message>
    <message>
        <source>Create Panorama Roaming</source>
        <translation>新建全景漫游</translation>
    </message>
    <message>
        <source>Open Panorama Roaming</source>
        <translation>打开全景漫游</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Save As</source>
        <translation>另存为</translation>
    </message>
    <message>
        <source>The file already exists. Is it overwritten?</source>
        <translation>文件已存在，是否覆盖？</translation>
    </message>
    <message>
        <source>Preview Panorama Roaming</source>
        <translation>预览全景漫游</translation>
    </message>
    <message>
        <source> is empty!</source>
        <translation> 为空！</translation>
    </message>
    <message>
        <source>roa File(*.roa)</source>
        <translation>roa文件(*.roa)</translation>
    </message>
    <message>
        <source>File </source>
        <translation>文件 </translation>
    </message>
    <message>
        <source> open failed!</source>
        <translation> 打开失败！</translation>
    </message>
    <message>
        <source> save failed!</source>
        <translation> 保存失败！</translation>
    </message>
    <message>
        <source>QuillanePC</source>
        <translation>QuillanePC</translation>
    </message>
    <message>
        <source>The tour editor is already running.</source>
        <translation>漫游编辑器已在运行。</translation>
    </message>
    <message>
        <source> Cannot read </source>
        <translation> 无法读取 </translation>
    </message>
    <message>
        <source>Select the pno file (multiple selection is supported)</source>
        <translation>选择pno文件（支持多选）</translation>
    </message>
    <message>
        <source>pno File(*.pno)</source>
        <translation>pno文件(*.pno)</translation>
    </message>
    <message>
        <source>Add Panorama File</source>
        <translation>添加全景文件</translation>
    </message>
    <message>
        <source>All panoramas must either all contain radar data or none of them. Panoramas without radar data are automatically deleted!</source>
        <translation>全景点必须全部包含雷达数据或全部不包含。不含雷达数据的全景点已自动删除！</translation>
    </message>
    <message>
        <source>All panoramas must either all contain radar data or none of them. Panoramas with radar data are automatically deleted!</source>
        <translation>全景点必须全部包含雷达数据或全部不包含。包含雷达数据的全景点已自动删除！</translation>
    </message>
    <message>
        <source>The tour already holds a panorama file named %1: the panoramas of a tour need different file names. The file was not added.</source>
        <translation>漫游中已有名为%1的全景文件：同一漫游的全景文件名必须不同。该文件未添加。</translation>
    </message>
    <message>
        <source>Select jpg File</source>
        <translation>选择jpg文件</translation>
    </message>
    <message>
        <source>jpg File(*.jpg)</source>
        <translation>jpg文件(*.jpg)</translation>
    </message>
    <message>
        <source>Upload Panorama Roaming</source>
        <translation>上传全景漫游</translation>
    </message>
    <message>
        <source>Please add panoramas first!</source>
        <translation>请先添加全景图！</translation>
    </message>
    <message>
        <source>Upload File</source>
        <translation>上传文件</translation>
    </message>
    <message>
        <source>Invalid Email!</source>
        <translation>无效的邮箱！</translation>
    </message>
    <message>
        <source>Invalid Password!</source>
        <translation>无效的密码！</translation>
    </message>
    <message>
        <source>Invalid Album Name!</source>
        <translation>无效的相册名！</translation>
    </message>
    <message>
        <source>No upload service address is set</source>
        <translation>未设置上传服务地址</translation>
    </message>
    <message>
        <source>The upload service address must use HTTPS</source>
        <translation>上传服务地址必须使用 HTTPS</translation>
    </message>
    <message>
        <source>Error accessing </source>
        <translation>访问出错 </translation>
    </message>
    <message>
        <source>Incorrect email</source>
        <translation>邮箱错误</translation>
    </message>
    <message>
        <source>Incorrect password! You can retry </source>
        <translation>密码错误！今天还可重试 </translation>
    </message>
    <message>
        <source> times today</source>
        <translation> 次</translation>
    </message>
    <message>
        <source>Insufficient cloud storage</source>
        <translation>云空间不足</translation>
    </message>
    <message>
        <source>The service refused the panorama</source>
        <translation>服务拒绝了该全景图</translation>
    </message>
    <message>
        <source>The service does not list the uploaded panorama</source>
        <translation>服务未列出已上传的全景图</translation>
    </message>
    <message>
        <source>Error when create album</source>
        <translation>创建相册出错</translation>
    </message>
    <message>
        <source>Error model file name: </source>
        <translation>模型文件名错误: </translation>
    </message>
    <message>
        <source>Error photo file name: </source>
        <translation>照片文件名错误: </translation>
    </message>
    <message>
        <source>Uploading completed!</source>
        <translation>上传完成！</translation>
    </message>
    <message>
        <source>No</source>
        <translation>否</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>Add Panorama Link</source>
        <translation>添加全景链接</translation>
    </message>
    <message>
        <source>The selected panoramas cannot be the same!</source>
        <translation>选择的两个全景点不能相同！</translation>
    </message>
    <message>
        <source>Have a panoramic link with the same name!</source>
        <translation>已有同名的全景链接！</translation>
    </message>
    <message>
        <source>Create Map</source>
        <translation>生成导航图</translation>
    </message>
    <message>
        <source>Some panoramas are not connected, do you want to continue anyway?</source>
        <translation>部分全景点没有连通，是否继续？</translation>
    </message>
</context>
<context>
    <name>UploadManager</name>
    <message>
        <source>云空间账号(Email):</source>
        <translation>云空间账号(Email):</translation>
    </message>
    <message>
        <source>密码:</source>
        <translation>密码:</translation>
    </message>
    <message>
        <source>相册名:</source>
        <translation>相册名:</translation>
    </message>
    <message>
        <source>上传</source>
        <translation>上传</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>PanoMatchEditor</name>
    <message>
        <source>QuillanePC 手动添加全景链接</source>
        <translation>QuillanePC 手动添加全景链接</translation>
    </message>
    <message>
        <source>添加一对特征点</source>
        <translation>添加一对特征点</translation>
    </message>
    <message>
        <source>删除选中特征点</source>
        <translation>删除选中特征点</translation>
    </message>
    <message>
        <source>添加全景链接</source>
        <translation>添加全景链接</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Add Panorama Link</source>
        <translation>添加全景链接</translation>
    </message>
    <message>
        <source>The number of feature points cannot be less than 3!</source>
        <translation>特征点对不能少于3对！</translation>
    </message>
</context>
</TS>
